import { createApp } from 'vue';
import I18NextVue from 'i18next-vue';
import './style.css';
import App from './App.vue';
import { translator } from './i18n';

createApp(App).use(I18NextVue, { i18next: translator }).mount('#app');
