export const zh = {
  common: {
    appName: 'Tindrel加速器',
    actions: {
      confirm: '确定',
      cancel: '取消',
      save: '保存',
      close: '关闭',
    },
    language: {
      zh: '中文',
      en: 'English',
      toggle: '切换语言',
    },
    errors: {
      ALREADY_CONNECTED: '已经连接，请先断开',
      API_PORT_IN_USE: '核心服务端口被占用',
      API_START_FAILED: '核心服务启动失败',
      API_TIMEOUT: '核心服务响应超时',
      API_HEALTH_CHECK_FAILED: '核心服务健康检查失败',
      TAVRO_NOT_FOUND: '未找到核心程序，请检查安装',
      VPN_START_FAILED: 'VPN 启动失败',
      VPN_STOP_FAILED: 'VPN 停止失败',
      VPN_STATUS_FAILED: '获取 VPN 状态失败',
    },
    status: {
      connected: '已连接',
      disconnected: '未连接',
    },
  },
  home: {
    nav: {
      logout: '退出登录',
    },
    errors: {
      connectFailed: '连接失败：{{error}}',
      trafficExhausted: '用户流量已耗尽',
    },
    nodeSelector: {
      latency: '{{value}}ms {{quality}}',
      quality: {
        excellent: '优秀',
        good: '良好',
        average: '一般',
        poor: '较差',
      },
    },
    account: {
      expire: {
        date: '{{date}} (剩余{{days}}天)',
      },
    },
    trafficExhausted: {
      continueWithLimit: '低速模式（连接）',
    },
  },
  login: {
    tagline: '安全 · 快速 · 稳定',
    tabs: {
      login: '登录',
      register: '注册',
    },
    errors: {
      passwordLength: '密码长度需为6-12位',
    },
  },
};
